#include "cmd/motrek/observe/report_html.h"

#include <gtest/gtest.h>

namespace motrek::report {
namespace {

// Told to, the escaping leaves the apostrophe, and bytes that are no UTF-8 and control
// characters, as they are; the markup characters are references whatever it is told, also
// right after a byte that starts no valid sequence.
TEST(EscapeHtmlTest, LeavesOutWhatItIsTold) {
  const std::string text = "it's <b>&\"\x01\x7f\xe0&\xff Ж\t\n";
  EXPECT_EQ(EscapeHtml(text, {.apostrophe = false, .replace = false}),
            "it's &lt;b&gt;&amp;&quot;\x01\x7f\xe0&amp;\xff Ж\t\n");
  EXPECT_EQ(EscapeHtml(text, {.apostrophe = false}),
            "it's &lt;b&gt;&amp;&quot;\uFFFD\uFFFD\uFFFD&amp;\uFFFD Ж\t\n");
  EXPECT_EQ(EscapeHtml(text, {.replace = false}),
            "it&#39;s &lt;b&gt;&amp;&quot;\x01\x7f\xe0&amp;\xff Ж\t\n");
  EXPECT_EQ(EscapeHtml(text), "it&#39;s &lt;b&gt;&amp;&quot;\uFFFD\uFFFD\uFFFD&amp;\uFFFD Ж\t\n");
}

}  // namespace
}  // namespace motrek::report
