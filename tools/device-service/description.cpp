// Reading a description of devices and its file (see description.h), with the machine model's
// device lines.
#include "description.h"

#include <utility>
#include <variant>

#include "machine/device_line.h"
#include "platform/owners.h"

namespace service {

DescriptionError ErrorAt(DWORD line, const std::string& what) {
  return {line, (line > 0 ? "line " + std::to_string(line) + ": " : std::string()) + what};
}

// Each outcome writes one output: a refusal leaves devices as they were, a success leaves error as
// it was.
bool ParseDescription(const std::string& text, std::vector<machine::CardDeviceSetup>& devices,
                      DescriptionError& error) {
  auto read = machine::ReadDeviceDescription(text);
  if (auto* refused = std::get_if<machine::LineFailure>(&read)) {
    error = ErrorAt(static_cast<DWORD>(refused->line), refused->message);
    return false;
  }
  devices = std::get<std::vector<machine::CardDeviceSetup>>(std::move(read));
  return true;
}

std::string SystemMessage(DWORD code) {
  char text[512] = {};
  // Inserts are ignored because no arguments are passed to fill a message's placeholders.
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ')) --length;
  if (length == 0) return "error " + std::to_string(code);
  return std::string(text, length);
}

std::string Narrow(LPCWSTR text) {
  // With -1 as the length the size counts the closing null: "ab" gives 3, an empty text 1, a
  // failed conversion 0. The last two both return an empty string.
  const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string narrow(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, &narrow[0], size, nullptr, nullptr);
  narrow.resize(static_cast<size_t>(size - 1));
  return narrow;
}

DWORD ReadFileText(LPCWSTR path, std::string& text) {
  const tavrin::KernelHandle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  // The fallback keeps a failure from being returned as 0, which callers take for success.
  if (!file) return GetLastError() ? GetLastError() : ERROR_READ_FAULT;
  char buffer[4096];
  DWORD read = 0;
  DWORD failure = 0;
  for (;;) {
    if (!ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr)) {
      failure = GetLastError() ? GetLastError() : ERROR_READ_FAULT;
      break;
    }
    // A successful read of no bytes is the end of the file: 10000 bytes come as 4096, 4096 and
    // 1808, then 0.
    if (read == 0) break;
    // Appends without clearing first, so what text held before stays, as does what was read before
    // a failure.
    text.append(buffer, read);
  }
  return failure;
}

}  // namespace service
