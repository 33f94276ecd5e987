#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

int main(int argc, char** argv) {
    std::optional<tessary::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        std::cerr << "Error: "
                  << tessary::describe(tessary::Error{"Failed building the Runtime", {e.what()}})
                  << std::endl;
        return 1;
    }
    const std::vector<std::string> arguments(argv, argv + argc);
    return tessary::run_program(*runtime, arguments);
}
