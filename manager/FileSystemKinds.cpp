/*
 * A map holds the answers, and a copy of the latest one spares repeated questions the hash lookup.
 */
#include "manager/FileSystemKinds.h"

bool FileSystemKinds::Find(platform::dev_t device, bool* reports) {
  if (fLastKnown && device == fLastDevice) {
    *reports = fLastReports;
    return true;
  }
  auto known = fReportsChanges.find(device);
  if (known == fReportsChanges.end())
    return false;
  fLastKnown = true;
  fLastDevice = device;
  fLastReports = known->second;
  *reports = known->second;
  return true;
}

void FileSystemKinds::Remember(platform::dev_t device, bool reports) {
  fReportsChanges[device] = reports;
  fLastKnown = true;
  fLastDevice = device;
  fLastReports = reports;
}

void FileSystemKinds::Clear() {
  fReportsChanges.clear();
  // The copied device and answer may stay, being read only under this flag.
  fLastKnown = false;
}
