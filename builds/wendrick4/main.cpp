// wendrick4: picks its edition and hands over to the start-up sequence.
#include "app/Application.h"

int main(int argc, char** argv) { return wendrick::RunProgram(wendrick::Edition::Wendrick4, "wendrick4", argc, argv); }
