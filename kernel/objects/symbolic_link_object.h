#pragma once
// Symbolic links (object kind 7): a named link from one object path to another.
#include <string>
#include <string_view>

#include "base/types.h"

namespace kiv::kernel {

class KIV_EXPORT SymbolicLinkObject {
 public:
  SymbolicLinkObject(std::string_view link_name, std::string_view target) : link_name_(link_name), target_(target) {}

  const std::string& GetLinkName() const noexcept { return link_name_; }
  const std::string& GetTarget() const noexcept { return target_; }

 private:
  std::string link_name_;
  std::string target_;
};

}  // namespace kiv::kernel
