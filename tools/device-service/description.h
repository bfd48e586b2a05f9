// Reading the description of the devices the tests give the substitute device service, as text
// (DescribeDevices) or from a file (LoadDevices), and saying why one could not be read, in the
// words GetDescriptionError hands back.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "machine/model.h"

namespace service {

// Why a description could not be read: the line at fault (0: none) and what is wrong there.
struct DescriptionError {
  DWORD line = 0;
  std::string message;
};

DescriptionError ErrorAt(DWORD line, const std::string& what);

// Reads a description into devices, or says what is wrong with it.
bool ParseDescription(const std::string& text, std::vector<machine::CardDeviceSetup>& devices,
                      DescriptionError& error);

// The system's words for an error code, without the line end it closes them with.
std::string SystemMessage(DWORD code);

std::string Narrow(LPCWSTR text);

// The file's text, or 0 and the system's error code.
DWORD ReadFileText(LPCWSTR path, std::string& text);

}  // namespace service
