#include "shared.hpp"

namespace qel {

std::atomic<bool> runningAsService{false};

}  // namespace qel
