#include "updates/channel.h"

// The only definition of the channel in the product. It sits in a library of
// its own so that a test program defining channel() itself is linked
// without this one.
namespace kvr::updates {

const Channel& channel()
{
    static const Channel built_in{KVR_UPDATE_URL, KVR_UPDATE_PUBLIC_KEY, KVR_PRODUCT_SITE};
    return built_in;
}

}  // namespace kvr::updates
