// The error message box: a GTK message dialog with an error icon and one OK button,
// shown without a parent window and waited for. Without a display nothing is shown.
#pragma once

#include <string>

namespace vesk::shell {

// False when no display could be opened (the caller has written the text elsewhere).
bool show_error_box(const std::string& title, const std::string& text);

}  // namespace vesk::shell
