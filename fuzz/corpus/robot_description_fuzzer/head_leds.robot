PRM:/r1/c1/c2/c3/l1-LED2:l1
PRM:/r1/c1/c2/c3/l2-LED2:l2
PRM:/r1/c1/c2/c3/l3-LED2:l3
PRM:/r1/c1/c2/c3/l4-LED2:l4
PRM:/r1/c1/c2/c3/l5-LED2:l5
PRM:/r1/c1/c2/c3/l6-LED2:l6
