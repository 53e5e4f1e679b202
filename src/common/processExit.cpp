#include "common/processExit.h"

#include <utility>
#include <vector>

namespace processExit {
namespace {

std::vector<std::function<void()>>& stops() {
    // Never destroyed: an exit from a static destructor may still find it.
    static auto* list = new std::vector<std::function<void()>>;
    return *list;
}

}  // namespace

void beforeExit(std::function<void()> stop) {
    stops().push_back(std::move(stop));
}

void stopHelpers() {
    auto& list = stops();
    while (!list.empty()) {
        std::function<void()> stop = std::move(list.back());
        list.pop_back();
        try {
            stop();
        } catch (...) {
            // On the way out: nothing left to tell.
        }
    }
}

}  // namespace processExit
