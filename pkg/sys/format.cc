/*
 * Expands the message verbs in one pass over the format. The argument's stored type, not the
 * verb's letter, decides how it is printed, and inserted text is not scanned again.
 */
#include "pkg/sys/format.h"

namespace sys {

std::string FormatArg::ToString() const {
  if (const auto* s = std::get_if<std::string>(&value_)) return *s;
  if (const auto* n = std::get_if<int64_t>(&value_)) return std::to_string(*n);
  std::string out = "[";
  const auto& list = std::get<std::vector<std::string>>(value_);
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list[i];
  }
  return out + "]";
}

std::string Format(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    ++i;
    if (format[i] == '%') {
      out += '%';
      continue;
    }
    // In "%[1]s" n is 1, so next becomes 0 and i moves to the "s"; the shared code below then
    // prints argument 0 and leaves next at 1. An index of 0 leaves next alone.
    if (format[i] == '[') {
      size_t close = format.find(']', i);
      if (close != std::string_view::npos && close + 1 < format.size()) {
        size_t n =
            std::strtoul(std::string(format.substr(i + 1, close - i - 1)).c_str(), nullptr, 10);
        if (n > 0) next = n - 1;
        i = close + 1;
      }
    }
    if (next < args.size()) {
      out += (args.begin() + next)->ToString();
    } else {
      out += "%!";
      out += format[i];
      out += "(MISSING)";
    }
    ++next;
  }
  return out;
}

}  // namespace sys
