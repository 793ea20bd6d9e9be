#pragma once
// Receive-side helpers for the window.

class TForm1;

// Makes the tooltips of "Min. Delay" and "Max. Length" show the advice drawn
// from the device's timing (TForm1::GatheringAdvice) whenever they appear.
void InstallGatheringAdvice(TForm1& Form);
