-- A test's private sound server touches no hardware: no sound cards, no cameras.
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
