#pragma once

#include <string_view>

namespace motrek {

// The built-in fleet base description (YAML), compiled in from base.yaml.
extern const std::string_view kFleetBase;

}  // namespace motrek
