PRM:/a wheel
