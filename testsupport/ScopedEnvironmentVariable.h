// An environment variable set for the life of a test object.
#ifndef TESTSUPPORT_SCOPED_ENVIRONMENT_VARIABLE_H
#define TESTSUPPORT_SCOPED_ENVIRONMENT_VARIABLE_H

#include <cstdlib>
#include <optional>
#include <string>

namespace testsupport {

// Sets `name` to `value` (or unsets it, given no value) and gives the
// variable back the value it had, or its absence, when destroyed. Child
// processes started meanwhile inherit the setting. Not for use while other
// threads read the environment.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(const char* name,
                            const std::optional<std::string>& value)
      : fName(name) {
    if (const char* saved = getenv(name))
      fSaved = saved;
    Set(value);
  }
  ~ScopedEnvironmentVariable() { Set(fSaved); }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) =
      delete;

  // Sets the variable again, keeping the value to give back.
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
