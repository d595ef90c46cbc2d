/*
 * Process entry point; all work is handed to corvane::server::runMain.
 */
#include "server/bridge.hpp"

int main(int argc, char** argv) { return corvane::server::runMain(argc, argv); }
