#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace sys {

// One argument of Sprintf: a text, an integer or a list of texts. An exception is taken by
// its text, so "%v" prints an error's message.
class FormatArg {
 public:
  FormatArg(const char* s) : value_(std::string(s)) {}
  FormatArg(std::string_view s) : value_(std::string(s)) {}
  FormatArg(const std::string& s) : value_(s) {}
  FormatArg(const std::vector<std::string>& list) : value_(list) {}
  FormatArg(const std::exception& e) : value_(std::string(e.what())) {}
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
  FormatArg(T n) : value_(static_cast<int64_t>(n)) {}

  // The value in its default form: the text itself, decimal digits, or "[a b]" for a list.
  std::string ToString() const;

 private:
  std::variant<std::string, int64_t, std::vector<std::string>> value_;
};

// printf-style formatting with the verbs the tool's messages use: "%s" and "%v" insert the
// argument in its default form, "%d" an integer in decimal, "%%" a percent sign, and
// "%[n]s" the n-th argument (1-based) again. Formatting goes on from argument n+1 after an
// explicit index, as in the printf family that this style comes from.
std::string Format(std::string_view format, std::initializer_list<FormatArg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return Format(format, {FormatArg(args)...});
}

}  // namespace sys
