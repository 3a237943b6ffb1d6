#include "utils/failure.h"

#include "utils/log.h"

namespace tolvaren::utils {

void Raise(std::string message) {
    Log(message);
    throw Failure(message);
}

}  // namespace tolvaren::utils
