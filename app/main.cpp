#include "app/arguments.hpp"
#include "app/start_up.hpp"

int main(int argc, char** argv) { webproxy::main(webproxy::parse_and_check_arguments(argc, argv)); }
