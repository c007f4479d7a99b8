// Desktop notifications over org.freedesktop.Notifications.
#pragma once

#include <string>
#include <string_view>

namespace bramblet::shell {

// Servers that announce "body-markup" read the body as markup; "&", "<" and
// ">" are escaped so that file and device names show literally.
std::string escape_body_markup(std::string_view body);

}  // namespace bramblet::shell
