// wendrick3: picks its edition and hands over to the start-up sequence.
#include "app/Application.h"

int main(int argc, char** argv) { return wendrick::RunProgram(wendrick::Edition::Wendrick3, "wendrick3", argc, argv); }
