// NOT BUILT YET: placeholder until the self-update work lands.
#include "lib/updates.hpp"

namespace quinsely {

void install_updates(shell::AppHandle) {}

}  // namespace quinsely
