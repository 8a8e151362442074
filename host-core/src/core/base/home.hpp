#pragma once
// The user's home folder.
#include <optional>
#include <string>

namespace host::base {

// $HOME, else the password database's entry; none when neither names one.
std::optional<std::string> home_folder();

}  // namespace host::base
