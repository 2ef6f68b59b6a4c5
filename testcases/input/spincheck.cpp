// spincheck: the gyroscope tester.
#include "input_sensor.h"

int main(int argc, char **argv)
{
    return input_sensor_main(spincheck_member, argc, argv);
}
