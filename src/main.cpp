#include "utils/log.h"

int main() {
    tolvaren::utils::Log("agent stop");
    return 0;
}
