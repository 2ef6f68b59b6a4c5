// headingcheck: the electronic compass tester.
#include "input_sensor.h"

int main(int argc, char **argv)
{
    return input_sensor_main(headingcheck_member, argc, argv);
}
