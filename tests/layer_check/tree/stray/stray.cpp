// A folder the rules do not list.
int stray = 0;
