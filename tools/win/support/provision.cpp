#include "tools/win/support/provision.h"

#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace winsupport {

const GUID kMediaClass = {0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const GUID kCaptureCategory = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "{4d36e96c-e325-11ce-bfc1-08002be10318}", as the DeviceClasses key names a class.
std::string ClassKeyName(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

}  // namespace

tavrin::RegKey CreateKeyPath(HKEY root, const std::string& path, const KeyMade& made) {
  tavrin::RegKey current;
  bool volatileKeys = false;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t end = std::min(path.find('\\', at), path.size());
    const std::string part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    const HKEY parent = current ? current.get() : root;
    tavrin::RegKey next;
    DWORD how = 0;
    LONG status = RegCreateKeyExA(parent, part.c_str(), 0, nullptr,
                                  volatileKeys ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, next.put(), &how);
    if (status == ERROR_CHILD_MUST_BE_VOLATILE) {
      volatileKeys = true;
      status = RegCreateKeyExA(parent, part.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                               next.put(), &how);
    }
    if (status == ERROR_SUCCESS && how == REG_CREATED_NEW_KEY && made) made(path.substr(0, end));
    if (status != ERROR_SUCCESS) throw std::runtime_error("cannot create the key \"" + path + "\"");
    current = std::move(next);
  }
  return current;
}

bool SplitDevicePath(const std::string& path, std::string& instance, std::string& hardware, std::string& reference) {
  if (path.rfind("\\\\?\\", 0) != 0) return false;
  std::vector<std::string> parts;
  size_t at = 4;
  for (size_t hash; (hash = path.find('#', at)) != std::string::npos; at = hash + 1) parts.push_back(path.substr(at, hash - at));
  const std::string last = path.substr(at);
  if (parts.size() != 3 || last.empty() || last[0] != '{') return false;
  const size_t slash = last.find('\\');
  reference = slash == std::string::npos ? "" : last.substr(slash + 1);
  hardware = Upper(parts[0] + "\\" + parts[1]);
  instance = hardware + "\\" + Upper(parts[2]);
  return true;
}

void MakeInterface(const GUID& interfaceClass, const std::string& path, const KeyMade& made) {
  std::string instance, hardware, reference;
  if (!SplitDevicePath(path, instance, hardware, reference))
    throw std::runtime_error("no device can be made for the path \"" + path + "\"");
  {
    const tavrin::DevInfoList set(SetupDiCreateDeviceInfoList(&kMediaClass, nullptr));
    if (!set) throw std::runtime_error("SetupDiCreateDeviceInfoList failed");
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof device;
    bool created = SetupDiCreateDeviceInfoA(set.get(), instance.c_str(), &kMediaClass, nullptr, nullptr, 0, &device) != FALSE;
    if (!created && GetLastError() == ERROR_DEVINST_ALREADY_EXISTS) {
      created = SetupDiOpenDeviceInfoA(set.get(), instance.c_str(), nullptr, 0, &device) != FALSE;
    } else if (created) {
      const std::string ids = hardware + std::string(1, '\0') + std::string(1, '\0');
      SetupDiSetDeviceRegistryPropertyA(set.get(), &device, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(ids.data()),
                                        static_cast<DWORD>(ids.size()));
      created = SetupDiRegisterDeviceInfo(set.get(), &device, 0, nullptr, nullptr, nullptr) != FALSE;
    }
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof data;
    if (created)
      created = SetupDiCreateDeviceInterfaceA(set.get(), &device, &interfaceClass,
                                              reference.empty() ? nullptr : reference.c_str(), 0, &data) != FALSE;
    if (!created) throw std::runtime_error("SetupAPI could not make the interface \"" + path + "\"");
  }

  // Its key below DeviceClasses: the one whose name is the path's up to the class, with ## for \\.
  const std::string classes = "System\\CurrentControlSet\\Control\\DeviceClasses\\" + ClassKeyName(interfaceClass);
  std::string name = path.substr(0, path.find('\\', 4));
  name = "##?#" + name.substr(4);
  std::string found;
  {
    tavrin::RegKey classKey;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, classes.c_str(), 0, KEY_READ, classKey.put()) != ERROR_SUCCESS)
      throw std::runtime_error("no " + classes);
    char subkey[512];
    for (DWORD i = 0;; ++i) {
      DWORD size = sizeof subkey;
      if (RegEnumKeyExA(classKey.get(), i, subkey, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      if (Lower(subkey) == Lower(name)) found = subkey;
    }
  }
  if (found.empty()) throw std::runtime_error("no DeviceClasses key for \"" + path + "\"");
  const tavrin::RegKey control =
      CreateKeyPath(HKEY_LOCAL_MACHINE, classes + "\\" + found + "\\#" + reference + "\\Control", made);
  const DWORD linked = 1;
  RegSetValueExA(control.get(), "Linked", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&linked), sizeof linked);
}

std::string CaptureInterfacePath(const std::string& instanceId) {
  std::string path = "\\\\?\\" + Lower(instanceId);
  std::replace(path.begin() + 4, path.end(), '\\', '#');
  return path + "#" + ClassKeyName(kCaptureCategory) + "\\wave";
}

}  // namespace winsupport
