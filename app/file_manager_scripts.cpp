/*
 * Gives refresh_nautilus_scripts a body that does nothing with its handle.
 */
#include "app/file_manager_scripts.h"

namespace bramblet {

void refresh_nautilus_scripts(const shell::AppHandle&) {}

}  // namespace bramblet
