// The global shortcut's text in X11 key-grab form.
#include "platform/accelerator.h"

#include <gtest/gtest.h>

// Modifier names have aliases and ignore case ("command+alt+z"), a repeated modifier is emitted
// once, and a letter key comes out in lower case.
TEST(Accelerator, TranslatesTheProductFormForKeyGrabs) {
  struct Case {
    const char* text;
    const char* grab;  // null: an error
  };
  const Case cases[] = {
      {"Cmd+Option+A", "<Super><Alt>a"},
      {"command+alt+z", "<Super><Alt>z"},
      {"Ctrl+Shift+7", "<Control><Shift>7"},
      {"Cmd+F12", "<Super>F12"},
      {"Cmd+Cmd+A", "<Super>a"},
      {"A", nullptr},               // no modifier
      {"Cmd+Hyper+A", nullptr},     // unknown modifier
      {"Cmd+Option+", nullptr},     // no key
      {"Cmd+Option+AB", nullptr},
      {"Cmd+F0", nullptr},
      {"Cmd+F25", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = vl::platform::x11_accelerator(c.text);
    // A null `grab` means the text must be refused. The ASSERT stops the test before `*r` could be
    // read from a failed result.
    if (c.grab) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.grab);
    } else {
      EXPECT_FALSE(r.ok());
    }
  }
}
