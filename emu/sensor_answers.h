// The scenario-driven sensor as the device's answer source: the module's own
// function (sensor.cpp) with the scenario's faults laid over it.
#pragma once

#include "answers.h"
#include "scenario.h"

// Powers the sensor up for sc; the source lives until the next call.
const AnswerSource *sensor_answers(const Scenario *sc);
