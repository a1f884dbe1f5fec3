// qbsc COMMAND NAME [OPTIONS] [& sc COMMAND NAME [OPTIONS]]...: the "sc" stand-in (QBSc.h).
#include <iostream>
#include <string>
#include <vector>

#include "QBSc.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty()) {
        std::cerr << "usage: qbsc create|start|stop|query|delete|failure|control NAME [OPTIONS]"
                     " [& sc COMMAND NAME [OPTIONS]]...\n";
        return qbsc::kUsage;
    }
    return qbsc::runCommands(arguments, std::cout, std::cerr);
}
