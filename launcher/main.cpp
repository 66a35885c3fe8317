// The entry program: runs the application's start-up, then its main window.
#include "app/app.h"

int main() { return tavrin::run_application(); }
