#pragma once

namespace wendrick {

// The two programs built from one source. wendrick3 keeps the earlier
// behaviour: participant login and demographics, plain replies, the earlier
// login rules and the lower-case bad-decision reply.
enum class Edition { Wendrick3, Wendrick4 };

}  // namespace wendrick
