// Empty until the simulator exists.
