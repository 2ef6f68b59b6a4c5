// tiltcheck: the accelerometer tester.
#include "input_sensor.h"

int main(int argc, char **argv)
{
    return input_sensor_main(tiltcheck_member, argc, argv);
}
