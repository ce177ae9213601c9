#pragma once

#include "updates/channel.h"

namespace kvr::updates::testing {

// Points this test program's updater at a test server and key. Linked only
// into test programs: the product has no way to change its channel.
void set_channel(Channel channel);

}  // namespace kvr::updates::testing
