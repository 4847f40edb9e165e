"""The module registers its names in one fixed order and nothing else."""

import tamrel_core as tc

# Every public name of the finished module, in registration order.
FULL_ORDER = """
RolloutCancelled
ScenarioSet BenchmarkScenario make_scenario BenchmarkResult
PubEvalWeights PubEval score_benchmarks_pubeval GameStats play_games_pubeval
NeuralNetwork NNStrategy MultiNNStrategy
score_benchmarks_nn score_benchmarks_multi_nn score_benchmarks_3nn
TrainingHistoryEntry TDTrainResult td_train td_train_tirvo td_train_multi supervised_train
play_games_nn_vs_pubeval play_games_multi_nn_vs_pubeval play_games_3nn_vs_pubeval
create_extended_from_tesauro
Strategy GamePlanStrategy
score_benchmarks_5nn play_games_5nn_vs_pubeval play_games_5nn_vs_self td_train_gameplan
is_race is_crashed classify_position classify_game_plan classify_game_plans_batch
compute_extended_contact_inputs encode_boards_batch compute_tesauro_inputs hitting_shots
double_hitting_shots back_escapes max_point max_anchor_point prob_no_enter_from_bar
forward_anchor_points break_contact free_pip compute_piploss timing_feature backbone_feature
backg_feature backg1_feature enter_loss containment_feature acontainment_feature
mobility_feature moment2_feature back_rescue_escapes init_escape_tables
cuda_available cuda_supervised_train cuda_supervised_train_preencoded
flip_board possible_moves possible_single_die_moves check_game_over invert_probs_py
MultiPlyStrategy MoveFilter
MOVE_FILTER_TINY MOVE_FILTER_NARROW MOVE_FILTER_NORMAL MOVE_FILTER_LARGE MOVE_FILTER_HUGE
create_multipy_5nn create_multipy_hybrid_5nn create_multipy_nn
score_benchmarks_multipy play_games_multipy_vs_pubeval score_benchmarks_per_scenario_5nn
score_benchmark_pr_1ply score_benchmark_pr_nply
RolloutConfig TrialEvalConfig RolloutResult RolloutStrategy create_rollout_5nn create_rollout_hybrid_5nn
score_benchmarks_rollout
CubeOwner CubeInfo CubeDecision cubeless_equity get_met can_double_match cubeless_mwc eq2mwc mwc2eq
cl2cf_money cl2cf match_live_cash_points cubeful_equity_nply reset_cubeful_counters
get_cubeful_counters cubeful_probs_nply evaluate_cube_decision_pair cube_decision_nply_pair
cube_efficiency
pip_counts
cube_decision_1ply evaluate_cube_decision cube_decision_nply cube_decision_rollout
batch_evaluate_positions batch_evaluate_post_move batch_checker_play
BearoffDB BearoffStrategy multipy_set_bearoff_db rollout_set_bearoff_db
GamePlanPairStrategy score_benchmarks_pair score_benchmarks_per_scenario_pair
play_games_pair_vs_pubeval play_games_pair_vs_self td_train_gameplan_pair
create_multipy_pair create_rollout_pair classify_game_plan_pairs_batch game_plan_pair_names
BackgameAwarePairStrategy score_benchmarks_stage9 create_multipy_stage9 create_rollout_stage9
create_strategy create_multipy
create_rollout cubeful_probs_and_equity_nply evaluate_cube_decision_unified cube_decision_nply_unified
""".split()


def public_names():
    return [n for n in vars(tc) if not n.startswith("__")]


def test_no_unexpected_names():
    assert len(FULL_ORDER) == len(set(FULL_ORDER))
    extra = [n for n in public_names() if n not in FULL_ORDER]
    assert extra == []


def test_names_in_registration_order():
    present = public_names()
    expected = [n for n in FULL_ORDER if n in present]
    assert present == expected


def test_full_list_size():
    # 1 exception, 24 classes, 2 enums, 5 move-filter presets, 110 functions.
    assert len(FULL_ORDER) == 142


def _bound_classes():
    import inspect

    return [
        v
        for v in vars(tc).values()
        if inspect.isclass(v) and not issubclass(v, BaseException) and v not in (tc.CubeOwner, tc.PubEvalWeights)
    ]


def test_classes_have_no_docstring_and_no_instance_dict():
    classes = _bound_classes()
    assert classes
    for cls in classes:
        assert cls.__doc__ is None, cls
        assert cls.__dictoffset__ == 0, cls


def test_unknown_attributes_are_refused():
    for obj in (tc.CubeInfo(), tc.PubEval(), tc.NeuralNetwork(2, 196), tc.BearoffDB()):
        try:
            obj.no_such_attribute = 1
        except AttributeError:
            continue
        raise AssertionError(f"{type(obj).__name__} accepted an unknown attribute")


def test_strategy_family():
    family = {"GamePlanStrategy", "BearoffStrategy", "GamePlanPairStrategy", "BackgameAwarePairStrategy",
              "MultiPlyStrategy", "RolloutStrategy"}
    for cls in _bound_classes():
        assert issubclass(cls, tc.Strategy) == (cls.__name__ in family | {"Strategy"}), cls
