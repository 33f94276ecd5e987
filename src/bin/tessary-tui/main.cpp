/*
 * The entry point prepares the terminal locale and builds the runtime. It then hands the whole
 * argument list to run_program and returns that function's result as the exit status.
 */
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "terminal/terminal.hpp"

int main(int argc, char** argv) {
    // Before the runtime starts its worker threads: setlocale is not thread-safe.
    tessary::terminal::set_up_locale();
    // The runtime is held in an optional so that its construction can sit inside the try block
    // while the object lives on after it.
    std::optional<tessary::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        std::cerr << "Error: "
                  << tessary::describe(tessary::Error{"Failed building the Runtime", {e.what()}})
                  << std::endl;
        // The status is 1 when the runtime could not be built; nothing else has started at this
        // point.
        return 1;
    }
    // argv[0] is kept as the first element.
    const std::vector<std::string> arguments(argv, argv + argc);
    return tessary::run_program(*runtime, arguments);
}
