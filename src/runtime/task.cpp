/*
 * Recovers a caught exception's what() text, or fixed text for other thrown values, and names the
 * calling thread for task threads.
 */
#include "runtime/task.hpp"

#include <pthread.h>

namespace quinsely::runtime::detail {

std::string describe_exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void name_current_thread(const std::string& name) {
    // Linux limits thread names to 15 bytes.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace quinsely::runtime::detail
