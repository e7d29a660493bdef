// The error chain a callable throws, outermost first; empty when it returns normally.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "guardian_core/util/error.hpp"

namespace testing_support {

template <typename F>
std::vector<std::string> chain_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return guardian_core::error_chain(e);
  }
  return {};
}

}  // namespace testing_support
