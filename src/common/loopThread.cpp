/*
 * Records which thread owns the loop; until claim() stores one, the default id lets every thread
 * pass.
 */
#include "common/loopThread.h"

#include <atomic>
#include <thread>

namespace loopThread {
namespace {

std::atomic<std::thread::id> owner{};

}  // namespace

void claim() {
    owner.store(std::this_thread::get_id());
}

bool onLoop() {
    std::thread::id id = owner.load();
    return id == std::thread::id{} || id == std::this_thread::get_id();
}

}  // namespace loopThread
