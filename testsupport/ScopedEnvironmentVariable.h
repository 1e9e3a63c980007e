// An environment variable set for the life of a test object.
#ifndef TESTSUPPORT_SCOPED_ENVIRONMENT_VARIABLE_H
#define TESTSUPPORT_SCOPED_ENVIRONMENT_VARIABLE_H

#include <cstdlib>
#include <optional>
#include <string>

namespace testsupport {

// Gives the variable `name` back the value it had, or its absence, when
// destroyed, whatever the test set it to meanwhile. Child processes
// started meanwhile inherit the setting. Not for use while other threads
// read the environment.
class ScopedEnvironmentVariable {
 public:
  // Leaves the variable as it is until Set.
  explicit ScopedEnvironmentVariable(const char* name) : fName(name) {
    if (const char* saved = getenv(name))
      fSaved = saved;
  }
  // Sets the variable to `value`, or unsets it given no value.
  ScopedEnvironmentVariable(const char* name,
                            const std::optional<std::string>& value)
      : ScopedEnvironmentVariable(name) {
    Set(value);
  }
  ~ScopedEnvironmentVariable() { Set(fSaved); }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) =
      delete;

  // Sets the variable (unsets it given no value); the value to give back
  // stays the first one.
  void Set(const std::optional<std::string>& value) {
    if (value)
      setenv(fName.c_str(), value->c_str(), 1);
    else
      unsetenv(fName.c_str());
  }

 private:
  std::string fName;
  std::optional<std::string> fSaved;
};

}  // namespace testsupport

#endif  // TESTSUPPORT_SCOPED_ENVIRONMENT_VARIABLE_H
