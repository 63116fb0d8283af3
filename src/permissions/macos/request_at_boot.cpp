// NOT BUILT YET: placeholder until the permissions work lands.
#include "permissions/macos/request_at_boot.hpp"

namespace quinsely::permissions::macos {

void request_at_boot() {}

}  // namespace quinsely::permissions::macos
