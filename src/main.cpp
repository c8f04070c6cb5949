// Process entry: the first argument picks the mode.
#include "app/run_app.h"

int main(int, char**) { vl::run_app(); }
