// Storage of the menu's values and of the overlay's copy of the menu state.
#include "core/menu_settings.h"

std::atomic<int32_t> menu_settings[kMenuItems] = {kMenuDefaults[0], kMenuDefaults[1], kMenuDefaults[2],
                                                  kMenuDefaults[3], kMenuDefaults[4], kMenuDefaults[5],
                                                  kMenuDefaults[6], kMenuDefaults[7], kMenuDefaults[8]};

MenuStateCopy g_menu_state_copy;

void menu_show(int32_t open, int32_t item, int32_t value, const std::atomic<int32_t>* settings) {
  MenuStateCopy& copy = g_menu_state_copy;
  copy.open = open;
  copy.item = item;
  copy.value = value;
  for (int i = 0; i < kMenuItems; i++) copy.settings[i] = settings[i].load();
}
