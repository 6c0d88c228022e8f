// The screenshot and recording writers of a program run: main starts them
// with the other threads and stops them at every end of the run (the
// orderly stop, the interrupt shutdown, the power-off sequence), once the
// capture loop and the render loop no longer hand them anything.
#pragma once

// Main, step 14 of a run, before the capture loop and the render loop start.
void captures_start();

// Any of the three ends: a recording under way is finished and a screenshot
// handed over is written; waits at most `seconds` (lifecycle seconds) for
// each writer.
void captures_stop(double seconds);
