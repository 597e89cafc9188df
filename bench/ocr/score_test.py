#!/usr/bin/python3
"""Checks of the benchmark's scoring (score.py):
/usr/bin/python3 -m unittest discover -s bench/ocr -p '*_test.py'"""

import unittest

from score import edit_distance, normalise, score

TRUTH = {
    "lines": [
        {"text": "Music Volume 80%", "box": [100, 100, 700, 130], "script": "latin"},
        {"text": "Text Speed Fast", "box": [100, 170, 700, 200], "script": "latin"},
        {"text": "新任务：寻找钥匙", "box": [100, 240, 400, 270], "script": "cjk"},
    ]
}


class NormaliseTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("  Lv.   37 ", "Lv. 37"),
            ("“Go!” — she said", '"Go!" - she said'),
            ("Quest：done，ok", "Quest:done,ok"),  # full-width forms
            ("任务 完成 ; 获得 金币 x120", "任务完成;获得金币x120"),  # no spaces beside CJK
            ("HP 1250 / 1500", "HP 1250 / 1500"),
        ]
        for raw, want in cases:
            with self.subTest(raw=raw):
                self.assertEqual(normalise(raw), want)


class EditDistanceTest(unittest.TestCase):
    def test_cases(self):
        cases = [("", "", 0), ("", "abc", 3), ("kitten", "sitting", 3), ("sitting", "kitten", 3), ("任务", "任矛", 1)]
        for a, b, want in cases:
            with self.subTest(a=a, b=b):
                self.assertEqual(edit_distance(a, b), want)


class ScoreTest(unittest.TestCase):
    def run_case(self, units):
        return score(TRUTH, units)

    def test_perfect_reading_in_any_order_and_split_into_boxes(self):
        units = [
            ("寻找 钥匙", (260, 238, 400, 272)),
            ("新 任务 :", (98, 238, 250, 272)),
            ("Fast", (620, 168, 700, 202)),
            ("Text Speed", (100, 168, 300, 202)),
            ("80%", (640, 98, 700, 132)),
            ("Music Volume", (100, 98, 320, 132)),
        ]
        s = self.run_case(units)
        self.assertEqual((s["errors"], s["errorsNoSpace"], s["stray"]), (0, 0, 0))
        self.assertEqual(s["chars"], len("Music Volume 80%") + len("Text Speed Fast") + len("新任务:寻找钥匙"))

    def test_missing_spaces_count_only_with_spaces(self):
        s = self.run_case([("MusicVolume 80%", (100, 98, 700, 132)), ("TextSpeedFast", (100, 168, 700, 202)),
                           ("新任务：寻找钥匙", (100, 238, 400, 272))])
        self.assertEqual((s["errors"], s["errorsNoSpace"]), (3, 0))

    def test_missed_line_and_stray_text(self):
        # The second line is not read; a box between the lines overlaps none
        # enough, and one far right of every line belongs to none.
        s = self.run_case([("Music Volume 80%", (100, 98, 700, 132)), ("新任务：寻找钥匙", (100, 238, 400, 272)),
                           ("ab", (100, 127, 200, 148)), ("xyz", (1000, 168, 1100, 202))])
        self.assertEqual(s["errors"], len("Text Speed Fast") + 2 + 3)
        self.assertEqual(s["stray"], 2)

    def test_unit_goes_to_the_line_it_overlaps_most(self):
        # A tall box reaching into the first line's band but mostly on the second.
        s = self.run_case([("Music Volume 80%", (100, 98, 700, 132)), ("Text Speed Fast", (100, 110, 700, 205)),
                           ("新任务：寻找钥匙", (100, 238, 400, 272))])
        self.assertEqual((s["errors"], s["stray"]), (0, 0))


if __name__ == "__main__":
    unittest.main()
