// "Send to {}" scripts in the file manager's scripts folder.
#pragma once

#include "app/shell/shell.h"

namespace bramblet {

// Brings the file-manager scripts in line with the device list.
void refresh_nautilus_scripts(const shell::AppHandle& app);

}  // namespace bramblet
