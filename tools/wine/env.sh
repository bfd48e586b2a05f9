# The environment every Wine run of the project's programs has, sourced by the Wine scripts:
#   wine_env <prefix> <home>
# exports the prefix, the home (Wine keeps its user files there, and ALSA its .asoundrc), no debug
# channels, no runtime or browser engine downloads (the test programs need neither), and no
# display: the programs show no window anyone looks at.
wine_env() {
  export HOME="$2" WINEPREFIX="$1" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
  unset DISPLAY WAYLAND_DISPLAY
}
