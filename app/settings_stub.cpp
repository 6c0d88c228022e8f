// Placeholder of the settings file and power-off until the controls exist.
#include "app/lifecycle.h"
#include "app/power_off.h"
#include "app/settings_file.h"

void settings_load(bool) {}
void settings_save() {}
void power_off_sequence() { end_process(0); }
