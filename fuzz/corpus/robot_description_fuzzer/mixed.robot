# a leg and a sensor
PRM:/r1/c1/l1-LED2:l1 led
PRM:/r1/j1-Joint2:j1 joint
PRM:/r1/s1-Sensor:s1 sensor
PRM:/r1/c1/l2-LED2:l2
