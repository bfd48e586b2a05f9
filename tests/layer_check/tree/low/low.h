// A header of the bottom folder.
#pragma once
