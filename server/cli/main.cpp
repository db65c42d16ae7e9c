// orbisto-server: the back end's entry point; everything else lives in orbisto_server_lib.
#include <iostream>
#include <string>
#include <vector>

#include "server/cli/cli.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return orbisto::server::RunCli(args, std::cout, std::cerr);
}
