/*
 * Passes the command line to encoder_main and returns its result.
 */
#include "control/encoder.h"

int main(int argc, char **argv) { return quelvo::encoder_main(argc, argv); }
