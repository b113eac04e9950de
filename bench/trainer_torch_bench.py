#!/usr/bin/python3
"""python3-torch training the trainer benchmark's net: 440-256-256-40 (sigmoid hidden layers,
softmax outputs with cross-entropy), mini-batches of 256, SGD with momentum 0.9, one epoch of
8192 samples, on 1, 2 and 4 threads (at most the machine's processors). Prints samples/s."""
import os
import time

try:
    import torch
except ImportError as missing:
    print(f"skipped: {missing}")
    raise SystemExit(0)

SAMPLES, BATCH = 8192, 256
torch.manual_seed(3)
x = torch.randn(SAMPLES, 440)
y = torch.arange(SAMPLES) % 40
for threads in (1, 2, 4):
    threads = min(threads, os.cpu_count() or 1)
    torch.set_num_threads(threads)
    net = torch.nn.Sequential(torch.nn.Linear(440, 256), torch.nn.Sigmoid(),
                              torch.nn.Linear(256, 256), torch.nn.Sigmoid(), torch.nn.Linear(256, 40))
    step = torch.optim.SGD(net.parameters(), lr=0.001, momentum=0.9)
    loss = torch.nn.CrossEntropyLoss(reduction="sum")
    best = None
    for _ in range(3):
        start = time.perf_counter()
        for first in range(0, SAMPLES, BATCH):
            step.zero_grad()
            loss(net(x[first:first + BATCH]), y[first:first + BATCH]).backward()
            step.step()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    print(f"torch threads={threads} samples/s={SAMPLES / best:.0f}")
